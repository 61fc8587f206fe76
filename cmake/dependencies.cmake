# Third-party libraries that the existing modules use: Debian packages, and ONNX
# Runtime from scripts/install-deps. A module that needs another library finds it
# in its own CMakeLists.txt, so the build requires only what is in use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(Boost 1.81 EXACT REQUIRED)

# lexbor, the HTML parser, built by scripts/install-deps: the fuzzers link a copy
# instrumented as they are.
set(HALVESTA_LEXBOR_DIR ${PROJECT_SOURCE_DIR}/.deps/lexbor CACHE PATH "lexbor from scripts/install-deps")
set(_lexbor_lib ${HALVESTA_LEXBOR_DIR}/release/lib/liblexbor_static.a)
if(HALVESTA_FUZZ AND EXISTS ${HALVESTA_LEXBOR_DIR}/fuzz/lib/liblexbor_static.a)
  set(_lexbor_lib ${HALVESTA_LEXBOR_DIR}/fuzz/lib/liblexbor_static.a)
endif()
if(NOT EXISTS ${_lexbor_lib} OR NOT EXISTS ${HALVESTA_LEXBOR_DIR}/release/include/lexbor/html/parser.h)
  message(FATAL_ERROR "lexbor not found in ${HALVESTA_LEXBOR_DIR}: run scripts/install-deps")
endif()
add_library(lexbor STATIC IMPORTED GLOBAL)
set_target_properties(lexbor PROPERTIES
  IMPORTED_LOCATION ${_lexbor_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${HALVESTA_LEXBOR_DIR}/release/include
  INTERFACE_COMPILE_DEFINITIONS LEXBOR_STATIC)

find_package(CLI11 CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)     # the agent's logging
find_package(CURL REQUIRED)              # report, update, nmhost
# The header only: the agent's modules open libcurl at their first request
# (report/curl_library.h); the host links it.
add_library(curl_headers INTERFACE)
target_include_directories(curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
find_package(SQLite3 REQUIRED)           # store

set(HALVESTA_ORT_DIR ${PROJECT_SOURCE_DIR}/.deps/onnxruntime CACHE PATH "ONNX Runtime from scripts/install-deps")
if(NOT EXISTS ${HALVESTA_ORT_DIR}/include/onnxruntime_c_api.h OR NOT EXISTS ${HALVESTA_ORT_DIR}/lib/libonnxruntime.so.1)
  message(FATAL_ERROR "ONNX Runtime not found in ${HALVESTA_ORT_DIR}: run scripts/install-deps")
endif()
# The header only: infer opens the library itself at the first model load
# (infer/ort_env.h), by its soname. The RUNPATH entry lets the programs, tests
# and benchmarks find it there, as they found it when they linked it.
add_library(onnxruntime_api INTERFACE)
target_include_directories(onnxruntime_api INTERFACE ${HALVESTA_ORT_DIR}/include)
target_link_options(onnxruntime_api INTERFACE "LINKER:-rpath,${HALVESTA_ORT_DIR}/lib")

if(HALVESTA_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(HALVESTA_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
