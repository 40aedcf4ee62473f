"""Shared timing helper of the Python benchmark drivers."""
import time


def best_ms(f, reps=3):
    """Best wall time of reps calls of f, in milliseconds."""
    best = 1e30
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best
