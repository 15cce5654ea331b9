// The test process ends as the program does: the runtime's workers and its
// blocking pool are stopped and joined first, so no task or transfer still
// runs while the libraries' exit handlers tear down their global state.
#include <variant>

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace {

class RuntimeShutdown : public ::testing::Environment {
public:
    void TearDown() override { plovin::runtime::shutdown_global_runtime(); }
};

[[maybe_unused]] const auto* const runtime_shutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
