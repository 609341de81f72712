#include "pkg/logging/logging.h"

int main() {
  tunvex::logging::Flush();
  return 0;
}
