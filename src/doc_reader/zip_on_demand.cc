// libzip for the reader, loaded on the first Word file: the reader is started once per document, and libzip with
// the libraries it pulls in (libcrypto above all) costs every start about 2 ms of mapping and relocation, which a
// reader of HTML or PDF never needs. These definitions of the libzip functions the readers call stand in for the
// library at link time; each finds its real function in libzip (opened once) at its first call. A function added to
// the readers and missing here links against libzip itself, which is then loaded at every start again (the
// knowledge ingest bench shows the cost).
#include <dlfcn.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibzip = "libzip.so.4";

// The real function of that name; the reader ends (as a crash its parent reports) when libzip does not load, as
// the program linked against it would not have started.
void* real(const char* name) {
  static void* const library = [] {
    void* handle = ::dlopen(kLibzip, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s not loaded: %s\n", kLibzip, ::dlerror());
      std::abort();
    }
    return handle;
  }();
  void* function = ::dlsym(library, name);
  if (function == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", kLibzip, name);
    std::abort();
  }
  return function;
}

// Calls libzip's `name`, of the type of this file's own declaration of it (zip.h's).
#define QUORVIA_ZIP_CALL(name, ...)                                                  \
  static const auto function = reinterpret_cast<decltype(&::name)>(real(#name)); \
  return function(__VA_ARGS__)

}  // namespace

extern "C" {

void zip_discard(zip_t* archive) { QUORVIA_ZIP_CALL(zip_discard, archive); }
void zip_error_fini(zip_error_t* error) { QUORVIA_ZIP_CALL(zip_error_fini, error); }
void zip_error_init(zip_error_t* error) { QUORVIA_ZIP_CALL(zip_error_init, error); }
const char* zip_error_strerror(zip_error_t* error) { QUORVIA_ZIP_CALL(zip_error_strerror, error); }
int zip_fclose(zip_file_t* file) { QUORVIA_ZIP_CALL(zip_fclose, file); }
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  QUORVIA_ZIP_CALL(zip_fopen_index, archive, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
  QUORVIA_ZIP_CALL(zip_fread, file, buffer, size);
}
const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  QUORVIA_ZIP_CALL(zip_get_name, archive, index, flags);
}
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  QUORVIA_ZIP_CALL(zip_get_num_entries, archive, flags);
}
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  QUORVIA_ZIP_CALL(zip_open_from_source, source, flags, error);
}
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t size, int free_data, zip_error_t* error) {
  QUORVIA_ZIP_CALL(zip_source_buffer_create, data, size, free_data, error);
}
void zip_source_free(zip_source_t* source) { QUORVIA_ZIP_CALL(zip_source_free, source); }
int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  QUORVIA_ZIP_CALL(zip_stat_index, archive, index, flags, stat);
}
void zip_stat_init(zip_stat_t* stat) { QUORVIA_ZIP_CALL(zip_stat_init, stat); }

}  // extern "C"
