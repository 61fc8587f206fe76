// Engine over small ONNX models written at test time by make_engine_model.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "infer/engine.h"
#include "infer/ort_env.h"
#include "infer/predict.h"

namespace infer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// All test models live in the build tree under test-data/engine, shared by model_for and the tests
// that write their own models.
fs::path model_dir() { return fs::path(HALVESTA_BINARY_DIR) / "test-data" / "engine"; }

// Writes (once per test program) the model for `args` and returns its path.
fs::path model_for(const std::string& args) {
  // Function-local static, so the cache lasts for the test process, and a repeated `args` returns
  // the stored path without running the script again.
  static std::map<std::string, fs::path> made;
  if (auto it = made.find(args); it != made.end()) return it->second;
  fs::create_directories(model_dir());
  std::string stem = "m";
  // Every non-alphanumeric character becomes '_'. For example, "--verdict nan" gives stem
  // "m__verdict_nan", and empty args give "m".
  for (char c : args) stem += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const fs::path out = model_dir() / (stem + ".onnx");
  // Test processes may run in parallel: write privately, then rename into place.
  const fs::path tmp = model_dir() / (stem + "." + std::to_string(::getpid()) + ".tmp");
  std::string cmd = "python3 " + std::string(HALVESTA_SOURCE_DIR) + "/src/infer/tests/make_engine_model.py " +
                    tmp.string() + " " + args;
  // EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A failing
  // script is reported and the function goes on.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::rename(tmp, out);
  made[args] = out;
  return out;
}

// Reads the whole file into one shared, immutable string, the form ModelSource takes for the model
// bytes.
std::shared_ptr<const std::string> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::make_shared<const std::string>(ss.str());
}

// Two types, three tactics and three evidence labels. The evidence count sets the expected width
// of each of the 512 evidence rows.
Labels test_labels() { return Labels{{"legit", "phish"}, {"urgency", "fear", "reward"}, {"none", "b", "i"}}; }

// Returns nullptr when creation fails, so each caller stops with ASSERT_TRUE(e).
std::shared_ptr<Engine> engine_for(const std::string& args, Labels labels = test_labels(), Calibration cal = {}) {
  fs::path p = model_for(args);
  auto e = Engine::create(ModelSource{p, bytes_of(p), std::move(labels), std::move(cal)});
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
  return e.ok() ? *e : nullptr;
}

// Fills every token input to the shapes the test models take: 512 tokens, and token_flags 2048 =
// 512 × 4 for shape [1, 512, 4]. Only `features` and the token id vary.
tokenize::ModelInput input_with(std::vector<float> features, int64_t id = 1) {
  tokenize::ModelInput in;
  in.input_ids.assign(512, id);
  in.attention_mask.assign(512, 1);
  in.stream_ids.assign(512, 5);
  in.url_index.assign(512, 0);
  in.token_flags.assign(2048, 0);
  in.structural_features = std::move(features);
  return in;
}

TEST(Engine, RunReadsEveryOutputByName) {
  auto e = engine_for("");
  ASSERT_TRUE(e);
  tokenize::ModelInput in = input_with({0.5f, 1.0f, 2.0f}, 2);
  in.stream_ids[7] = 4;
  auto out = e->run(in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // In these models the verdict logit is the sum of the structural features: 0.5 + 1 + 2 = 3.5.
  EXPECT_FLOAT_EQ(out->verdict_logit, 3.5f);
  // Three type values against two type names: passed on as the model gives them.
  EXPECT_EQ(out->type_logits, (std::vector<float>{0.5f, 1.5f, -1.0f}));
  EXPECT_EQ(out->tactic_logits, (std::vector<float>{0.0f, 2.0f, -2.0f}));
  EXPECT_EQ(out->url_logits, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_FLOAT_EQ(out->sender_logit, 0.0f);
  EXPECT_FLOAT_EQ(out->injection_logit, -3.0f);
  ASSERT_EQ(out->evidence_logits.size(), 512u);
  EXPECT_EQ(out->evidence_logits[0], (std::vector<float>{0.0f, 2.0f, 4.0f}));
  ASSERT_EQ(out->injection_token_logits.size(), 512u);
  EXPECT_EQ(out->injection_token_logits[0], (std::vector<float>{-5.0f, 5.0f}));
  // Token 7 has stream id 4 and gets {-4, 4} instead of {-5, 5}, showing the per-token outputs
  // follow stream_ids position by position.
  EXPECT_EQ(out->injection_token_logits[7], (std::vector<float>{-4.0f, 4.0f}));
  // output_names also lists outputs the engine does not read.
  EXPECT_THAT(e->output_names(), ::testing::Contains("extra_output"));
}

// One row of OutputChecks: script arguments, the evidence label count, and the expected error
// prefix.
struct OutputCase {
  std::string args;
  std::string labels_evidence;  // evidence label count as text, "3" by default
  std::string error;            // empty: the run succeeds
};

TEST(Engine, OutputChecks) {
  // An evidence width of 4 gives 512 × 4 = 2048 values against 512 × 3 = 1536 expected from three
  // labels. A missing or integer-typed output fails with the output's name as prefix.
  const std::vector<OutputCase> cases = {
      {"--evidence-width 4", "3", "output evidence_logits has 2048 values, expected 1536"},
      {"--verdict empty", "3", "output verdict_logit is empty"},
      {"--verdict wide", "3", ""},  // [1, 3]: the first value is taken
      {"--omit url_logits", "3", "output url_logits: "},
      {"--int-output tactic_logits", "3", "output tactic_logits: "},
      {"--evidence-width 0", "0", ""},  // zero-width rows: 512 empty rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Labels labels = test_labels();
    // New entries are "x"; only the count matters, since the row width is checked against it.
    labels.evidence.resize(std::stoul(c.labels_evidence), "x");
    auto e = engine_for(c.args, labels);
    ASSERT_TRUE(e);
    auto out = e->run(input_with({1.0f, 2.0f}));
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      // The features {1, 2} sum to the verdict 3.
      EXPECT_FLOAT_EQ(out->verdict_logit, 3.0f);
      EXPECT_EQ(out->evidence_logits.size(), 512u);
      EXPECT_EQ(out->evidence_logits[0].size(), labels.evidence.size());
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_THAT(out.error().message(), StartsWith(c.error));
    }
    // A failed run leaves the engine usable: the lock is free for the next one.
    if (!out.ok()) { EXPECT_FALSE(e->run(input_with({1.0f})).ok()); }
  }
}

// A wrong-length input fails while its tensor is built, so run_count stays 0, and a correct input
// still runs afterwards.
TEST(Engine, InputMustFillItsShapeAndFailsBeforeTheRun) {
  auto e = engine_for("");
  ASSERT_TRUE(e);
  auto short_ids = input_with({1.0f});
  short_ids.input_ids.resize(511);
  auto out = e->run(short_ids);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "Cannot create a tensor from raw data; shape [1, 512] (512 elements) is different from the length of the "
            "data provided (511 elements)");
  auto flags = input_with({1.0f});
  flags.token_flags.resize(512);
  EXPECT_THAT(e->run(flags).error().message(), HasSubstr("shape [1, 512, 4] (2048 elements)"));
  // Both failures above happened before any run, since the count is still zero.
  EXPECT_EQ(e->run_count(), 0u);
  EXPECT_TRUE(e->run(input_with({1.0f})).ok());
}

// Both a missing file and bytes that are not a model report an error that begins with "load " and
// the model path, even when the bytes and not the file were used.
TEST(Engine, LoadErrorsNameTheModelPath) {
  const fs::path missing = model_dir() / "absent.onnx";
  auto a = Engine::create(ModelSource{missing, nullptr, test_labels(), {}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "load " + missing.string() + ": File at `" + missing.string() + "` does not exist");

  auto b = Engine::create(ModelSource{missing, std::make_shared<const std::string>("not a model"), test_labels(), {}});
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().message(), StartsWith("load " + missing.string() + ": "));

  // Without kept bytes the session reads the file.
  EXPECT_TRUE(Engine::create(ModelSource{model_for(""), nullptr, test_labels(), {}}).ok());

  // A model with other inputs loads; the mismatch shows when it runs.
  const fs::path other = model_dir() / ("other." + std::to_string(::getpid()) + ".onnx");
  // The pid in the file name keeps parallel test processes from writing the same file. This model
  // has a single input "x".
  const std::string cmd = "python3 " + std::string(HALVESTA_SOURCE_DIR) + "/scripts/make-tiny-onnx.py " + other.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto e = Engine::create(ModelSource{other, bytes_of(other), test_labels(), {}});
  fs::remove(other);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ((*e)->input_names(), std::vector<std::string>{"x"});
  auto out = (*e)->run(input_with({1.0f}));
  ASSERT_FALSE(out.ok());
  // Loading succeeds, and the wrong input names surface only at run time with the prefix "onnx
  // run: ".
  EXPECT_THAT(out.error().message(), StartsWith("onnx run: "));
}

TEST(Engine, BuildsFromABundleAndSharesOneEnvironment) {
  Bundle bundle;
  bundle.dir = model_dir();
  bundle.model_path = model_for("");
  bundle.model_bytes = bytes_of(bundle.model_path);
  bundle.labels = test_labels();
  bundle.calibration.verdict = 2;

  std::vector<std::shared_ptr<Engine>> engines(4);
  std::vector<std::thread> threads;
  // Four threads create engines from one bundle at the same time, and each must keep the bundle's
  // labels and calibration.
  for (auto& slot : engines)
    threads.emplace_back([&slot, &bundle] {
      auto e = Engine::create(bundle);
      if (e.ok()) slot = *e;
    });
  for (auto& t : threads) t.join();
  for (const auto& e : engines) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->labels(), bundle.labels);
    EXPECT_EQ(e->calibration(), bundle.calibration);
  }
  // The count is process-wide, so one environment is shared by every engine made in this test
  // program.
  EXPECT_EQ(ort::environments_created(), 1);
}

TEST(Engine, ConcurrentPredictionsOnOneEngine) {
  auto e = engine_for("");
  ASSERT_TRUE(e);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto p = e->predict(input_with({static_cast<float>(t)}), input_with({static_cast<float>(t), 1.0f}));
        if (p.ok() && p->full.verdict == sigmoid_with_temperature(static_cast<float>(t), 1)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(e->run_count(), 40u);
}

TEST(Predict, RunsTheVisibleViewOnlyWhenItDiffers) {
  auto e = engine_for("");
  ASSERT_TRUE(e);
  auto full = input_with({1.0f, 1.0f});
  // Identical views take one run, and the visible prediction is a copy of the full one.
  auto same = e->predict(full, full);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(e->run_count(), 1u);
  EXPECT_EQ(same->visible, same->full);

  auto differs = e->predict(full, input_with({-2.0f}));
  ASSERT_TRUE(differs.ok());
  // Differing views add two runs, for 3 in total. The verdicts are sigmoid(1 + 1) = 0.8808 and
  // sigmoid(-2) = 0.1192.
  EXPECT_EQ(e->run_count(), 3u);
  EXPECT_NEAR(differs->full.verdict, 0.8808f, 1e-4);
  EXPECT_NEAR(differs->visible.verdict, 0.1192f, 1e-4);

  auto broken_visible = input_with({1.0f});
  broken_visible.stream_ids.resize(10);
  // A visible input of the wrong size fails the whole prediction even though the full view was
  // fine.
  auto failed = e->predict(full, broken_visible);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("Cannot create a tensor from raw data"));
}

TEST(Predict, NoFiniteVerdictInEitherViewIsAnError) {
  // This model yields a NaN verdict for every input, so neither view has a finite verdict.
  auto e = engine_for("--verdict nan");
  ASSERT_TRUE(e);
  auto p = e->predict(input_with({1.0f}), input_with({2.0f}));
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), HasSubstr("verdict_logit"));
}

}  // namespace
}  // namespace infer
