// The Windows backends' tests. "--child ..." runs one of the child roles of child.cpp instead.
#include <gtest/gtest.h>

#include <string_view>

namespace agent::wintest {
int run_child_role();
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--child") {
        return agent::wintest::run_child_role();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
