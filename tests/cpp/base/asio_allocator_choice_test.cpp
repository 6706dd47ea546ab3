// asio's recycled blocks (coroutine frames, handlers) come from one allocator in every unit.
#include <cstdlib>

#include <asio/detail/config.hpp>
#include <gtest/gtest.h>

namespace travik {
namespace {

// asio takes its blocks with aligned_alloc only when libstdc++'s macro for it is already defined, which depends on
// whether a standard header came before asio. Units of both kinds link together and share asio's inline allocate and
// free functions, so the choice must not depend on include order: a standard header came first here, and the choice
// still has to be the one a unit that includes asio first makes.
TEST(AsioAllocatorChoice, DoesNotDependOnIncludeOrder) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  ADD_FAILURE() << "asio takes blocks with aligned_alloc after a standard header, operator new before one";
#endif
}

}  // namespace
}  // namespace travik
