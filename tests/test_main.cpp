#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace kestrova::test {
std::string gHelpersDir;
}

// "--helpers=DIR" names where the helper programs were built.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--helpers=", 0) == 0) kestrova::test::gHelpersDir = a.substr(10);
    }
    return RUN_ALL_TESTS();
}
