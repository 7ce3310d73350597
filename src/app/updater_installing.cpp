/*
 * Defines the install flag; it starts out false, before any install.
 */
#include "app/updater_installing.hpp"

namespace vqt::updater {
std::atomic<bool> INSTALLING{false};
}
