#!/usr/bin/env python3
"""Paints a landscape photograph with ImageMagick and saves it as JPEG.

Usage: photo.py WORKDIR OUTPUT
A sky with fractal clouds, a hazy far ridge and a grassy near hill, with
sensor-like noise over all, at JPEG quality 85. ImageMagick's random
draws depend on its thread count, so it is held to one thread.
"""
import os
import random
import subprocess
import sys

W, H = 1024, 680
SEED = 20240611


def skyline(rng, base, amp, step, rough):
    """A midpoint-displacement horizon as an ImageMagick draw path that
    closes along the bottom edge."""
    pts = {0: base + rng.uniform(-amp, amp), W: base + rng.uniform(-amp, amp)}

    def split(a, b, d):
        if b - a <= step:
            return
        m = (a + b) // 2
        pts[m] = (pts[a] + pts[b]) / 2 + rng.uniform(-d, d)
        split(a, m, d * rough)
        split(m, b, d * rough)

    split(0, W, amp)
    line = " ".join(f"L {x},{pts[x]:.1f}" for x in sorted(pts))
    return f"path 'M 0,{H} {line} L {W},{H} Z'"


def main():
    work, output = sys.argv[1], os.path.abspath(sys.argv[2])
    env = dict(os.environ, MAGICK_THREAD_LIMIT="1")
    rng = random.Random(SEED)
    far = skyline(rng, 260, 70, 4, 0.6)
    near = skyline(rng, 380, 45, 6, 0.55)
    size = f"{W}x{H}"

    def convert(*args):
        subprocess.run(["convert", *args], check=True, cwd=work, env=env)

    convert("-size", size, "gradient:#3a68aa-#dce6ee", "sky.png")
    convert("-seed", "11", "-size", size, "plasma:fractal", "-colorspace", "gray",
            "-blur", "0x4", "-level", "50%,95%", "clouds.png")
    convert("sky.png", "clouds.png", "-compose", "screen", "-composite", "skyc.png")
    convert("-seed", "17", "-size", size, "plasma:fractal", "-colorspace", "gray",
            "-blur", "0x1", "-level", "30%,70%",
            "(", "-size", "1x256", "gradient:#9aaeb0-#42605a", "-rotate", "90", ")",
            "-clut", "ridge.png")
    convert("-size", size, "xc:black", "-fill", "white", "-draw", far,
            "-blur", "0x0.8", "ridgemask.png")
    convert("-seed", "13", "-size", size, "plasma:fractal", "-colorspace", "gray",
            "-blur", "0x1", "-level", "20%,80%",
            "-attenuate", "1.5", "+noise", "Gaussian", "-blur", "0x0.5",
            "(", "-size", "1x256", "gradient:#b8a868-#18300c", "-rotate", "90", ")",
            "-clut", "ground.png")
    convert("-size", size, "xc:black", "-fill", "white", "-draw", near,
            "-blur", "0x1", "hillmask.png")
    convert("skyc.png", "ridge.png", "ridgemask.png", "-composite",
            "ground.png", "hillmask.png", "-composite",
            "-seed", "19", "-attenuate", "0.25", "+noise", "Gaussian",
            "-sampling-factor", "2x2", "-quality", "85", "-strip", output)


if __name__ == "__main__":
    main()
