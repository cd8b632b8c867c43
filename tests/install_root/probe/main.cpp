// Prints where a product path lands, for the install root tests, which build
// this program as a test build and as a production build.
#include "runtime/install_root.h"

#include <cstdio>

int main(int argc, char **argv)
{
  std::printf("%s\n", product_path(argc > 1 ? argv[1] : "/").c_str());
  return 0;
}
