// Entry point of the desktop launcher.
#include <iostream>

int main() {
  std::cout << "Quorvia: nothing to start yet." << std::endl;
  return 0;
}
