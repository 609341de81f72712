#include "pkg/utils/ssh_util/ssh_util.h"

namespace tunvex::ssh_util {

SSHCache SSHCliCache;

}  // namespace tunvex::ssh_util
