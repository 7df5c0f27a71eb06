# make run   install what is missing, build optimised, start the server headless
# make test  install what is missing, build Debug with sanitizers, run every test (cases shuffled within each
#            ctest chunk; the seed is printed, GTEST_RANDOM_SEED=N repeats an order)
# make build build the Debug configuration only
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps build release test run bench clean

deps:
	@scripts/install-deps

$(DEBUG_DIR)/build.ninja:
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVIA_SANITIZE=ON -DQUORVIA_TEST_BUILD=ON

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target quorvia quorvia-scheduled-task-worker

test: build
	@scripts/install-test-npm
	@seed=$${GTEST_RANDOM_SEED:-$$(shuf -i 1-99999 -n 1)}; \
	echo "test order: shuffled in each ctest chunk, GTEST_RANDOM_SEED=$$seed"; \
	cd $(DEBUG_DIR) && GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$$seed ctest -j $(JOBS) --output-on-failure

run: release
	TAVRIN_HEADLESS=$${TAVRIN_HEADLESS:-1} $(RELEASE_DIR)/quorvia

bench: release
	-@bench/http_load.sh $(RELEASE_DIR)/quorvia
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target knowledge_search_bench
	-@$(RELEASE_DIR)/knowledge_search_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target knowledge_ingest_bench
	-@$(RELEASE_DIR)/knowledge_ingest_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target knowledge_api_ingest_bench
	-@$(RELEASE_DIR)/knowledge_api_ingest_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target migration_bench
	-@$(RELEASE_DIR)/migration_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target chat_stream_bench
	-@$(RELEASE_DIR)/chat_stream_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target chat_soak_bench
	-@$(RELEASE_DIR)/chat_soak_bench 140
	-@SOAK_IDLE_SECONDS=60 $(RELEASE_DIR)/chat_soak_bench 3 150
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target storage_bench
	-@$(RELEASE_DIR)/storage_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target traces_bench
	-@$(RELEASE_DIR)/traces_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target skill_list_bench
	-@$(RELEASE_DIR)/skill_list_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target answer_bounds_bench
	-@$(RELEASE_DIR)/answer_bounds_bench
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target knowledge_relevance_bench
	-@bench/knowledge_corpus.py build/bench-corpus
	-@$(RELEASE_DIR)/knowledge_relevance_bench build/bench-corpus

clean:
	rm -rf build
