/*
 * Looks up zlib and libzstd functions at run time, one table per library; each getter runs its own
 * loader, then checks that loader's flag, so either library can be missing alone.
 */
#include "formats/codecs.hpp"

#include <dlfcn.h>
#include <pthread.h>

namespace {

pthread_once_t s_gzip_once = PTHREAD_ONCE_INIT;
pthread_once_t s_zstd_once = PTHREAD_ONCE_INIT;
qd_gzip_calls s_gzip;
qd_zstd_calls s_zstd;
// Stays false when any symbol is missing, so a partly filled table is never handed out.
bool s_gzip_ok;
bool s_zstd_ok;

// Takes symbol `name` of `lib` into `*slot`; false when it is missing.
template <typename F>
bool take(void* lib, const char* name, F* slot) {
    void* sym = dlsym(lib, name);
    *slot = reinterpret_cast<F>(sym);
    return sym != nullptr;
}

void load_gzip() {
    // Never closed: the calls stay usable for the life of the process.
    void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    // zlib.h defines inflateInit2 as a macro; the exported function behind it is inflateInit2_.
    s_gzip_ok = lib && take(lib, "inflateInit2_", &s_gzip.inflate_init2) && take(lib, "inflate", &s_gzip.inflate) &&
                take(lib, "inflateReset", &s_gzip.inflate_reset) && take(lib, "inflateEnd", &s_gzip.inflate_end);
}

void load_zstd() {
    void* lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL);
    s_zstd_ok =
        lib && take(lib, "ZSTD_createDCtx", &s_zstd.create_dctx) && take(lib, "ZSTD_freeDCtx", &s_zstd.free_dctx) &&
        take(lib, "ZSTD_decompressStream", &s_zstd.decompress_stream) && take(lib, "ZSTD_isError", &s_zstd.is_error);
}

}  // namespace

const qd_gzip_calls* qd_codec_gzip() {
    pthread_once(&s_gzip_once, load_gzip);
    return s_gzip_ok ? &s_gzip : nullptr;
}

const qd_zstd_calls* qd_codec_zstd() {
    // Returns only after the loader has finished, so the flag needs no lock; a failed load is not
    // retried.
    pthread_once(&s_zstd_once, load_zstd);
    return s_zstd_ok ? &s_zstd : nullptr;
}
