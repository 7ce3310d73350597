#include "base/app_version.hpp"

#include <atomic>

namespace vqt {

namespace {

#ifdef VQT_TEST_HOOKS
// Set at most a few times by a test executable before its start-up; the
// replaced texts are kept (never freed) so a reader can never see a dangling view.
std::atomic<const std::string*> override_text{nullptr};
#endif

}  // namespace

std::string_view app_version() noexcept {
#ifdef VQT_TEST_HOOKS
    if (const std::string* text = override_text.load(std::memory_order_acquire)) return *text;
#endif
    return VQT_VERSION;
}

#ifdef VQT_TEST_HOOKS
namespace testing {

void set_app_version(std::string version) {
    override_text.store(new std::string(std::move(version)), std::memory_order_release);
}

}  // namespace testing
#endif

}  // namespace vqt
