// Orvana GPS Kestrum: entry point.
#include "lib/run.hpp"

int main(int argc, char** argv) { return vqt::run(argc, argv); }
