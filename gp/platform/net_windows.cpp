/*
 * Defines the same function as net_posix.cpp, so link only one.
 */
#include "net.h"

bool reuseListenAddress() {
  return false;
}
