// Anchor of libamp_model_fast; its code lives in amp/nam and amp/core.
