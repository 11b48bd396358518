// An app for the Windows tests that stays open until it is stopped (or five
// minutes pass), as the shell script "exec sleep 300" does elsewhere.
#include <windows.h>

int main() {
  Sleep(300000);
  return 0;
}
