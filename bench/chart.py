"""CPU per request against attachment size as a small hand-written SVG: one line per binary,
a logarithmic time axis so that 0.1 ms and 1 s share one picture."""

import math
from html import escape

WIDTH, HEIGHT = 680, 420
LEFT, RIGHT, TOP, BOTTOM = 80, 30, 50, 60
INSET = 40  # keeps the outermost points and their labels off the frame
COLOURS = ["#d95f02", "#1b9e77", "#7570b3"]


def time_label(ms):
    if ms >= 1000:
        return f"{ms / 1000:g} s"
    return f"{ms:g} ms"


def write_chart(path, x_labels, series):
    """series: (name, milliseconds for each x label); every value must be above zero."""
    values = [v for _, points in series for v in points]
    low, high = math.floor(math.log10(min(values))), math.ceil(math.log10(max(values)))
    high = max(high, low + 1)
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x(i):
        return LEFT + INSET + (plot_w - 2 * INSET) * i / (len(x_labels) - 1)

    def y(ms):
        return TOP + plot_h * (high - math.log10(ms)) / (high - low)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{WIDTH / 2}" y="24" text-anchor="middle" font-size="15">'
           f'CPU per request (user + system) by attachment size</text>']
    for exponent in range(low, high + 1):
        ms = 10.0 ** exponent
        out.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(ms):.1f}" y2="{y(ms):.1f}" '
                   f'stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 8}" y="{y(ms) + 4:.1f}" text-anchor="end">'
                   f'{time_label(ms)}</text>')
    for i, label in enumerate(x_labels):
        out.append(f'<text x="{x(i):.1f}" y="{TOP + plot_h + 20}" text-anchor="middle">'
                   f'{escape(label)}</text>')
    out.append(f'<text x="{LEFT + plot_w / 2}" y="{HEIGHT - 15}" text-anchor="middle">'
               f'attachment (decoded size)</text>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" '
               f'stroke="#888"/>')
    labels = []  # drawn last, on a white halo, so that no line crosses a figure
    for n, (name, points) in enumerate(series):
        colour = COLOURS[n % len(COLOURS)]
        line = " ".join(f"{x(i):.1f},{y(v):.1f}" for i, v in enumerate(points))
        out.append(f'<polyline points="{line}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for i, v in enumerate(points):
            # Labels of the first series above its points, of the others below.
            dy = -9 if n == 0 else 18
            out.append(f'<circle cx="{x(i):.1f}" cy="{y(v):.1f}" r="3.5" fill="{colour}"/>')
            labels.append(f'<text x="{x(i):.1f}" y="{y(v) + dy:.1f}" text-anchor="middle" '
                          f'fill="{colour}" stroke="white" stroke-width="4" '
                          f'paint-order="stroke">{time_label(float(f"{v:.3g}"))}</text>')
        legend_y = TOP + 18 + 18 * n
        out.append(f'<line x1="{LEFT + 12}" x2="{LEFT + 36}" y1="{legend_y - 4}" '
                   f'y2="{legend_y - 4}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{LEFT + 42}" y="{legend_y}">{escape(name)}</text>')
    out += labels
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
