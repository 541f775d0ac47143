#include "app/app.h"

namespace tw::app {

int run(int, char**) { return 0; }

}  // namespace tw::app
