// kestrum-headless-update only (test builds): the update facility's settings
// file compiled a second time with the test-only public key of
// tests/fixtures/update-key and a loopback manifest URL (see CMakeLists.txt).
// Linked into that executable ahead of vqt_core, this definition of
// compiled_settings() is the one it uses; the product never sees it.
#include "platform/update/settings.cpp"
