/*
 * Gives a constant answer without touching any socket or shared state.
 */
#include "net.h"

bool reuseListenAddress() {
  return true;
}
