// Proves the ONNX Runtime route: the runtime opened at run time serves the C API
// at version 17, which loads a model made at test time and runs it on the CPU.
#include <gtest/gtest.h>

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "infer/ort_env.h"

namespace {

// SetUp writes the tiny model into the build tree and loads the runtime API; an ASSERT failure
// there skips the test body.
class OrtSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::filesystem::path(HALVESTA_BINARY_DIR) / "test-data" / "smoke.onnx";
    std::filesystem::create_directories(model_.parent_path());
    std::string cmd = std::string("python3 ") + HALVESTA_SOURCE_DIR + "/scripts/make-tiny-onnx.py " + model_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto loaded = infer::ort::load_api();
    ASSERT_TRUE(loaded) << loaded.error().message();
    api_ = *loaded;
    // load_api hands back the same table that api() returns afterwards.
    ASSERT_EQ(api_, infer::ort::api());
  }
  // Turns a non-null status into a test failure carrying the runtime's message, releasing the
  // status first. FAIL() returns from Check alone, so the calling test goes on.
  void Check(OrtStatus* st) {
    if (st) {
      std::string msg = api_->GetErrorMessage(st);
      api_->ReleaseStatus(st);
      FAIL() << msg;
    }
  }
  std::filesystem::path model_;
  const OrtApi* api_ = nullptr;
};

TEST_F(OrtSmoke, LoadsAndRunsATinyModel) {
  EXPECT_NE(infer::ort::version(), "");
  OrtEnv* env = nullptr;
  Check(api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "halvesta-smoke", &env));
  OrtSessionOptions* opts = nullptr;
  Check(api_->CreateSessionOptions(&opts));
  // One intra-op thread on the CPU.
  Check(api_->SetIntraOpNumThreads(opts, 1));
  Check(api_->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL));
  OrtSession* session = nullptr;
  Check(api_->CreateSession(env, model_.c_str(), opts, &session));

  OrtMemoryInfo* mem = nullptr;
  Check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
  std::array<float, 3> in{0.5f, -1.0f, 3.0f};
  std::array<int64_t, 1> shape{3};
  OrtValue* input = nullptr;
  // The tensor uses the memory of `in` directly, 12 bytes with shape {3}, so `in` must outlive
  // `input`.
  Check(api_->CreateTensorWithDataAsOrtValue(mem, in.data(), sizeof(in), shape.data(), shape.size(),
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  OrtValue* output = nullptr;
  // The names "x" and "y" must match the model graph. The expected outputs fit y = 2x + 1: 0.5
  // gives 2, -1 gives -1, and 3 gives 7.
  Check(api_->Run(session, nullptr, in_names, &input, 1, out_names, 1, &output));
  float* out = nullptr;
  Check(api_->GetTensorMutableData(output, reinterpret_cast<void**>(&out)));
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 7.0f);

  // Objects are released in the reverse order of their creation.
  api_->ReleaseValue(output);
  api_->ReleaseValue(input);
  api_->ReleaseMemoryInfo(mem);
  api_->ReleaseSession(session);
  api_->ReleaseSessionOptions(opts);
  api_->ReleaseEnv(env);
}

// A runtime that cannot be had is an error that names the library and why, never
// a crash at the first call.
TEST(OrtLoad, RefusesWhatIsNoUsableRuntime) {
  struct Case {
    std::string library;
    std::string says;
  };
  // The cases are a library name the loader cannot find, an absolute path that does not exist, and
  // a real library that loads but lacks OrtGetApiBase.
  const Case cases[] = {
      {"libhalvesta-no-such-runtime.so.1", "does not load"},
      {"/nonexistent/libonnxruntime.so.1", "does not load"},
      {"libm.so.6", "has no OrtGetApiBase"},  // loads, but is not the runtime
  };
  for (const Case& c : cases) {
    auto loaded = infer::ort::load_api_from(c.library);
    ASSERT_FALSE(loaded) << c.library;
    EXPECT_EQ(loaded.error().kind(), core::ErrorKind::Unavailable) << c.library;
    const std::string text = loaded.error().message();
    // rfind at position 0 returning 0 is a starts-with check for "ONNX Runtime: " followed by the
    // library and a space.
    EXPECT_EQ(text.rfind("ONNX Runtime: " + c.library + " ", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

}  // namespace
