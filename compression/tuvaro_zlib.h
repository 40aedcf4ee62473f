// The codec in one include: checksums, the DEFLATE decoder and encoder, the
// parallel compressor and decoder (cut at sync markers or at block starts
// found by search), the optional system zlib engine, and the zlib/gzip/raw
// containers with the front ends brevio::detail::inflate and
// brevio::detail::deflate.
#pragma once

#include "adler32.h"
#include "block_search_inflate.h"
#include "byte_order.h"
#include "checksum.h"
#include "container.h"
#include "crc32.h"
#include "deflate_encoder.h"
#include "deflate_tables.h"
#include "inflate_decoder.h"
#include "parallel_for.h"
#include "parallel_deflate.h"
#include "parallel_inflate.h"
#include "system_zlib.h"
#include "zlib_types.h"
