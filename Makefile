# User-facing commands. Each one configures and builds what it needs first.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
TSAN_BUILD  ?= build-tsan
FUZZ_SECONDS ?= 30
JOBS        ?= $(shell nproc)

CMAKE_GEN := -G Ninja

.PHONY: all build deps test test-asan test-tsan fuzz bench demo demo-tomcat clean

all: build

# Missing Debian packages are installed first (as root; otherwise the one
# apt-get line to run is printed and make stops). The group follows the command:
# `make test` also needs Tomcat, ab, tshark and chromium, `make fuzz` clang.
DEPS_GROUP ?= build
test: DEPS_GROUP = test
demo-tomcat: DEPS_GROUP = tomcat
deps:
	./tools/setup/ensure_deps.sh $(DEPS_GROUP)

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Every test: unit, in-process JVM (JNI) and end-to-end.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit and in-process JVM tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON

# The in-process JVM tests run too; the JVM uses SIGSEGV itself and keeps memory
# for its whole life, so segv handling and leak checks stay off for them.
test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -L unit -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0 \
	  ctest --output-on-failure -L jni -j $(JOBS)

# The unit tests under ThreadSanitizer (no JVM: the JVM's own threads are not
# instrumented). Races listed in tests/tsan.supp, if any, are known and suppressed.
$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF

test-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -L unit -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS seconds each (clang is needed).
$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON -DORV_BENCH=OFF

fuzz: DEPS_GROUP = fuzz
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)
	./tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD)/tests/fuzz $(FUZZ_SECONDS)

# The demos build only what they run: the probe library, its Java classes and the
# receiver (and, for Tomcat, the servlet module's jar), not the tests and tools.
DEMO_TARGETS := orvprobe java_classes publish-receiver

# The probe in a real JVM sending to publish-receiver on loopback (about 20 s).
# PS_ADDRESS=host:port sends to that publish server instead; DEMO_FLAGS=--verbose
# adds the per-kind and per-thread counts to the summary.
DEMO_SECONDS ?= 20
DEMO_FLAGS ?=
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target $(DEMO_TARGETS) -j $(JOBS)
	./tools/demo/run_demo.sh $(DEMO_FLAGS) $(BUILD) $(DEMO_SECONDS)

# Debian's Tomcat 10 with the probe and a sample application under a bounded load
# (TOMCAT_REQUESTS requests, 8 at a time), then the receiver's summary and request
# report. A build directory configured before Tomcat was installed is configured
# again, so that it finds Tomcat's servlet API and gets the servlet module's target.
TOMCAT_REQUESTS ?= 4000
demo-tomcat: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target help | grep -q '^servlet_jar:' || cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD) --target $(DEMO_TARGETS) \
	  $$(cmake --build $(BUILD) --target help | grep -q '^servlet_jar:' && echo servlet_jar) -j $(JOBS)
	./tools/demo/run_tomcat_demo.sh $(DEMO_FLAGS) $(BUILD) $(TOMCAT_REQUESTS)

bench: build
	./bench/run_benchmarks.sh $(BUILD)/bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
