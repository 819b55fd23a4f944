/*
 * Installs the hermetic listener after GoogleMock's setup and before the tests run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

void lk_install_hermetic_listener();

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  lk_install_hermetic_listener();
  return RUN_ALL_TESTS();
}
