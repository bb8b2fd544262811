# The commands of the README:
#   make run   set up, build (Release) and run every check and all benchmarks
#   make test  set up, build Release, Debug, ASan+UBSan, TSan and clang, run all tests
#   make quick the fast loop: the Release build and ctest (scripts/test.sh quick)
#   make clean remove every build directory the presets make
.PHONY: run test quick setup build clean doc

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/quazel_test -bench .

test: setup
	bash scripts/test.sh

quick: setup
	bash scripts/test.sh quick

# Every public name left undocumented is listed as a warning.
doc: setup
	@mkdir -p build-doc
	doxygen doc/api/Doxyfile
	@n=$$(wc -l < build-doc/warnings.txt); \
	  if [ "$$n" -gt 0 ]; then cat build-doc/warnings.txt; echo "doc: $$n public names are not documented (build-doc/warnings.txt)"; fi
	@echo "doc: build-doc/html/index.html"

# Every preset builds into build/ (release) or build-<preset>/
# (CMakePresets.json, the hidden base preset); the Node.js add-on into
# js/build (js/node_modules, npm's packages, stays).
clean:
	rm -rf build build-*/ js/build build-doc
