#pragma once

#include <string>

// The test-only private key that signs the packages the tests build.
const char* TestPrivateKeyPath();
// A folder the tests may write into.
std::string TestScratchDir();
