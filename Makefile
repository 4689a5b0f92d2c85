# Front door of the project. `make demo` and `make test` are the README's two
# set-up commands; both install what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all bootstrap configure build demo test test-asan test-tsan fuzz fuzz-run clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: | bootstrap
	cmake -S . -B $(BUILD) -G Ninja

configure: $(BUILD)/build.ninja

build: bootstrap configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the program and the benchmark tool (codebook training).
demo: bootstrap configure
	cmake --build $(BUILD) -j $(JOBS) --target vimo_manager vimo_bench
	@scripts/demo $(BUILD)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVIMO_SANITIZE=address,undefined -DVIMO_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure

# The tests that start threads, under ThreadSanitizer.
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DVIMO_SANITIZE=thread -DVIMO_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(JOBS) -L threaded --output-on-failure

# The libFuzzer harnesses of fuzz/ (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and their seed corpus.
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVIMO_FUZZ=ON -DVIMO_SANITIZE=fuzzer-no-link,address,undefined -DVIMO_TESTS=OFF -DVIMO_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	/usr/bin/python3 fuzz/make_corpus.py $(FUZZ_BUILD)/corpus

# Every harness for FUZZ_SECONDS seconds, two at a time.
fuzz-run: fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
