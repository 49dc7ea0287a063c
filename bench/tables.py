"""Formatting shared by the benchmark's tables: figures with their unit, how
many times faster, the verdict on a target, one markdown table renderer, and
the summary of a list of (name, holds, figure) targets."""

from __future__ import annotations


def fmt(value, unit):
    if value is None:
        return ""
    digits = 0 if value >= 100 else 1 if value >= 10 else 2
    return f"{value:.{digits}f} {unit}"


def faster(reference_seconds, seconds):
    """How many times faster than the reference: "3.1x", or "0.82x" (slower);
    empty when there is no reference."""
    if reference_seconds is None:
        return ""
    ratio = reference_seconds / seconds
    return f"{ratio:.1f}x" if ratio >= 1 else f"{ratio:.2f}x (slower)"


def verdict(holds):
    return "yes" if holds else "**NO**"


def markdown_table(header, rows):
    """A markdown table with every column padded to its widest cell."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

    lines = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [line(r) for r in rows]
    return "\n".join(lines)


def held_count(targets):
    return sum(1 for _, holds, _ in targets if holds)


def print_targets(title, targets):
    """Prints how many of the targets hold, then each one that does not."""
    print(f"{title}: {held_count(targets)} of {len(targets)} hold.")
    for name, holds, figure in targets:
        if not holds:
            print(f"  not held: {name} ({figure})")
