// Needs the C++ runtime library on purpose: a build that must do without it
// has to fail to link this, naming operator new.
#include <cstdio>

int main() {
  int* value = new int(42);
  std::printf("%p\n", static_cast<void*>(value));
  delete value;
}
