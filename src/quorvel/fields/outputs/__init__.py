"""Output field bases."""
