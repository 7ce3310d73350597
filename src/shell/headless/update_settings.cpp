// kestrum-headless-update only (test builds): the update facility's settings
// with the test-only public key of tests/fixtures/update-key and a loopback
// manifest URL (see CMakeLists.txt). Linked into that executable ahead of
// vqt_core, this definition of compiled_settings() is the one it uses; the
// product never sees it.
#include "platform/update/facility.hpp"

namespace vqt::platform::update {

FacilitySettings compiled_settings() {
    FacilitySettings s;
    s.public_key = VQT_UPDATE_PUBKEY;
    s.stable_url = VQT_UPDATE_STABLE_URL;
    s.beta_url = VQT_UPDATE_BETA_URL;
    return s;
}

}  // namespace vqt::platform::update
