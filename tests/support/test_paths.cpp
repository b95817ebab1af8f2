// Where the tests find their key and scratch space.
#include "test_paths.h"

#include <cstdlib>
#include <string>

const char* TestPrivateKeyPath() {
    return VTC_TEST_PRIVATE_KEY;
}

std::string TestScratchDir() {
    const char* dir = std::getenv("TEST_TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}
