/*
 * Gives RecordingSink's shared statics storage: ready, accepting handovers, and holding no
 * ThreadData at start.
 */
#include "tests/events/threads_test_support.h"

namespace threadstest {

// RecordingSink::reset restores these same starting values in each RegistryTest setup.
std::atomic<bool> RecordingSink::ready{true};
std::atomic<bool> RecordingSink::refuse{false};
std::mutex RecordingSink::mu;
std::vector<ThreadData*> RecordingSink::managed;

}  // namespace threadstest
