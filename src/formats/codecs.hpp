// The decompressors of compressed imports, loaded when first needed.
//
// The shared object needs nothing beyond glibc to load, so zlib and libzstd
// are not linked: the first gzip or zstd file loads libz.so.1 or
// libzstd.so.1 with dlopen and takes the few calls the importer uses. A
// system without them still reads plain exports; a compressed one then
// fails with a text that names the missing library.
//
// Loading happens once per process (pthread_once); the tables are then read
// only, by any thread.
#pragma once

#include <zlib.h>
#include <zstd.h>

struct qd_gzip_calls {
    int (*inflate_init2)(z_streamp strm, int window_bits, const char* version, int stream_size);
    int (*inflate)(z_streamp strm, int flush);
    int (*inflate_reset)(z_streamp strm);
    int (*inflate_end)(z_streamp strm);
};

struct qd_zstd_calls {
    ZSTD_DCtx* (*create_dctx)();
    size_t (*free_dctx)(ZSTD_DCtx* dctx);
    size_t (*decompress_stream)(ZSTD_DCtx* dctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input);
    unsigned (*is_error)(size_t code);
};

// The calls of libz.so.1, or null when it cannot be loaded.
[[nodiscard]] const qd_gzip_calls* qd_codec_gzip();

// The calls of libzstd.so.1, or null when it cannot be loaded.
[[nodiscard]] const qd_zstd_calls* qd_codec_zstd();
