// The only translation unit that sees the build's update settings.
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
