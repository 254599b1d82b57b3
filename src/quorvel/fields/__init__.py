"""Card classes and the style vocabulary."""
