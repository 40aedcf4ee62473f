// NIfTI-1 single-file images (little-endian, plain or gzip): 3D images read
// onto the canonical grid, uint8 label volumes and float32 probability stacks
// written back on the file's own grid. Errors are thrown as std::runtime_error.
// Voxels are converted and reoriented on BREVIO_THREADS threads (the codec's);
// large scratch blocks are kept from call to call (scratch_pool.h).
#pragma once

#include <cstdint>
#include <string>

#include "velk_types.h"

namespace velk {

// Reads a 3D image (or the first volume of one with dim[4] = 1 and further
// dimensions) of datatype 2, 4, 8, 16, 64, 256, 512 or 768 with sform,
// qform or pixdim geometry; gzip is detected by the bytes 1F 8B. A plain file
// is read piece by piece into the conversion; of a gzip stream only the bytes
// the header needs are kept, the rest is decoded and checked. An affine that is
// not finite and invertible, or that leaves an axis a zero spacing, is refused.
NiftiImage load_nifti_ras(const std::string& path);

// labels: nz*ny*nx values on the reference's canonical grid. Written as
// datatype 2 on the reference's file grid, gzip when path ends in .gz or .GZ.
// A regular file is replaced only once the new one is written whole and
// flushed, its folder flushed after: a failed write leaves the old file as it
// was. The new one is first written to a hidden file beside it
// (".NAME.PID.N.tmp", a long NAME cut and hashed); those that killed writers
// of the same file left are removed by a later write once their process is
// gone and they are ten minutes old. The file replaced keeps its permission
// bits and sticky bit, its owner and group where the writer may give them
// (root), set-user-ID only when it keeps its owner and set-group-ID only when
// it keeps owner and group. Being a new file, it is no longer shared by the
// hard links of the old one, and a write needs room for both files at once:
// one that fits only by overwriting fails and keeps the old file.
void save_nifti_labels(const std::string& path, const NiftiImage& reference,
                       const std::uint8_t* labels);

// maps: channels blocks of nz*ny*nx values on the reference's canonical grid.
// Written as a 4D datatype 16 image, the channel slowest.
void save_nifti_tpm(const std::string& path, const NiftiImage& reference, const float* maps,
                    long channels);

}  // namespace velk
