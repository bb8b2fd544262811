# The two commands of the README:
#   make run   set up, build (Release) and run every check and all benchmarks
#   make test  set up, build Release, Debug, ASan+UBSan and clang, run all tests
.PHONY: run test setup build clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	cd build && ./quazel_test -bench .

test: setup
	bash scripts/test.sh

clean:
	rm -rf build build-debug build-asan build-clang
