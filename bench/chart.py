"""The benchmark's chart: BPR time per link against the link count (NumPy,
numexpr, Numba and flowkern, serial and with each thread count) beside the row sums'
GB/s for every shape and order, drawn from the kernel table's records."""

from __future__ import annotations

from kernel_table import find, ns_per_link
from timing import available_processors, cpu_model, progress


def draw_chart(results, args, threads, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        progress("matplotlib is not installed: no chart")
        return False
    figure, (left, right) = plt.subplots(1, 2, figsize=(13, 5.2))
    colors = plt.get_cmap("viridis")
    shades = {t: colors(i / max(1, len(threads))) for i, t in enumerate([1, *threads])}

    def series(impl, t):
        points = [(r["size"], ns_per_link(r)) for r in results
                  if r["kernel"] == "bpr" and r["impl"] == impl and r["threads"] == t]
        return zip(*sorted(points)) if points else ([], [])

    x, y = series("numpy", 1)
    left.plot(list(x), list(y), color="black", marker="s", label="NumPy expression")
    for t in [1, *threads]:
        x, y = series("numexpr", t)
        if x:
            left.plot(list(x), list(y), color=shades[t], linestyle="--", marker=".",
                      label=f"numexpr, {t} thread{'s' * (t > 1)}")
        x, y = series("numba", t)
        if x:
            left.plot(list(x), list(y), color=shades[t], linestyle=":", marker="x",
                      label=f"Numba prange, {t} thread{'s' * (t > 1)}")
        x, y = series("flowkern", t)
        left.plot(list(x), list(y), color=shades[t], linestyle="-", marker="o",
                  label=f"flowkern, {'serial' if t == 1 else f'{t} threads'}")
    left.set_xscale("log")
    left.set_yscale("log")
    left.set_xlabel("links")
    left.set_ylabel("time per link (ns)")
    left.set_title("BPR travel times: bpr_new_array vs NumPy, numexpr")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=7, ncol=2, loc="upper right")

    labels = [f"{s[0]}x{s[1]}\n{o}" for s in args.shapes for o in ("C", "F")]
    variants = [("numpy", 1, "NumPy sum(axis=1)", "black")]
    variants += [("flowkern", 1, "flowkern serial", shades[1])]
    variants += [("flowkern", t, f"flowkern, {t} threads", shades[t]) for t in threads]
    width = 0.8 / len(variants)
    for v, (impl, t, name, color) in enumerate(variants):
        heights = [find(results, kernel="rowsum", rows=s[0], cols=s[1], order=o, impl=impl,
                        threads=t)["gbps"] for s in args.shapes for o in ("C", "F")]
        right.bar([i + (v - (len(variants) - 1) / 2) * width for i in range(len(labels))],
                  heights, width, label=name, color=color)
    right.set_xticks(range(len(labels)), labels, fontsize=8)
    right.set_ylabel("GB/s of multiples read")
    right.set_title("Row sums: sum_axis1_(parallel_)pre_allocated vs NumPy")
    right.grid(True, axis="y", alpha=0.3)
    right.legend(fontsize=7)
    figure.suptitle(f"flowkern benchmark: {cpu_model()}, {available_processors()} processors",
                    fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
    return True
