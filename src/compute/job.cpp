// The kind names of JobStatus.
#include "compute/job.h"

namespace travik::compute {

std::string_view JobStatus::kind_name() const { return kJobStatusKinds[static_cast<std::size_t>(kind_)]; }

}  // namespace travik::compute
