#pragma once

namespace vqt {

// The process entry: starts logging and the application, returns the exit status.
int run(int argc, char** argv);

}  // namespace vqt
