#include "cloudprovider/app.h"

namespace cloudprovider::app {

int Run(int, char**, const CloudInitializer&) { return 1; }

}  // namespace cloudprovider::app
