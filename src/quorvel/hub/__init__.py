"""Model-demo helpers: checkpoints, real-time adapters, SVG images."""
