/*
 * Defines the install flag, which starts false because no install runs yet.
 */
#include "app/updater/installing.hpp"

namespace vqt::updater {
std::atomic<bool> INSTALLING{false};
}
