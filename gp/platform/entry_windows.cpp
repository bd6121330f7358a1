// The arguments arrive as UTF-16, whatever the console's code page, so that a
// directory such as C:\Pagamentos\Transação reaches the program intact.
#include <windows.h>

#include "../main.h"
#include "windows_text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(toUtf8(argv[i], ::wcslen(argv[i])));
  return gpMain(args);
}
