"""SVG image model."""
