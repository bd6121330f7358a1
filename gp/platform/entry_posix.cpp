// Arguments on this platform are already UTF-8 (or bytes passed through).
#include "../main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return gpMain(args);
}
