// Reads cases from stdin and prints the orientation record, the canonical
// affine and the canonical voxels, for the nibabel comparison script.
// Input per case: 16 affine values, d0 d1 d2, then d0*d1*d2 values in
// column-major order. Output per case: perm, flip, canonical extents (nx ny nz),
// 16 affine values, then the canonical voxels in memory order.
#include <cstdio>
#include <vector>

#include "orient.h"

int main() {
    std::array<float, 16> A;
    while (true) {
        for (float& a : A)
            if (std::scanf("%f", &a) != 1) return 0;
        long d[3];
        if (std::scanf("%ld %ld %ld", &d[0], &d[1], &d[2]) != 3) return 1;
        std::vector<float> data(d[0] * d[1] * d[2]);
        for (float& v : data)
            if (std::scanf("%f", &v) != 1) return 1;
        std::array<int, 3> perm, flip;
        velk::axes_to_canonical(A, perm, flip);
        velk::Volume vol;
        velk::copy_reorient_to_canonical<float>(data.data(), d[0], d[1], d[2], perm, flip, vol);
        const std::array<float, 16> M = velk::canonicalize_affine(A, perm, flip, {d[0], d[1], d[2]});
        std::printf("%d %d %d %d %d %d %ld %ld %ld\n", perm[0], perm[1], perm[2], flip[0], flip[1],
                    flip[2], vol.nx, vol.ny, vol.nz);
        for (float m : M) std::printf("%.9g ", m);
        std::printf("\n");
        for (float v : vol.data) std::printf("%.9g ", v);
        std::printf("\n");
    }
}
