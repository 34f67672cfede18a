// The anchor for the WaveNet benchmark: the same plain (ungated, no head
// 1x1, no modulators) layer arrays written as loops over weight arrays, one
// frame at a time, with the library's activation. It reads the same flat
// weight list in the same order, so both compute the same function.
#pragma once

#include <cstddef>
#include <vector>

#include "amp/nam/activations.h"

namespace bench {

struct PlainArrayShape {
  int input_size, channels, head_size, kernel;
  bool head_bias;
  std::vector<int> dilations;
};

class PlainWaveNet {
 public:
  PlainWaveNet(std::vector<PlainArrayShape> shapes, const std::vector<float>& w)
      : _tanh(nam::activations::Activation::get_activation("Tanh")) {
    std::size_t pos = 0;
    // Matrices are stored column by column (out x in), so that every product
    // is a run of "out += column x value", which vectorises without
    // reordering any sum.
    auto matrix = [&](int out, int in, int taps) {
      std::vector<float> m(static_cast<std::size_t>(out) * in * taps);
      for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
          for (int k = 0; k < taps; ++k) m[(static_cast<std::size_t>(k) * in + i) * out + o] = w[pos++];
      return m;
    };
    auto vector = [&](int n) {
      std::vector<float> v(w.begin() + static_cast<std::ptrdiff_t>(pos), w.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += static_cast<std::size_t>(n);
      return v;
    };
    for (auto& s : shapes) {
      Array a;
      a.shape = s;
      a.rechannel = matrix(s.channels, s.input_size, 1);
      for (int d : s.dilations) {
        Layer l;
        l.dilation = d;
        l.conv = matrix(s.channels, s.channels, s.kernel);
        l.conv_bias = vector(s.channels);
        l.mixin = matrix(s.channels, 1, 1);
        l.mix = matrix(s.channels, s.channels, 1);
        l.mix_bias = vector(s.channels);
        l.span = d * (s.kernel - 1) + 1;
        l.history.assign(static_cast<std::size_t>(l.span) * s.channels, 0.0f);
        a.layers.push_back(std::move(l));
      }
      a.head = matrix(s.head_size, s.channels, 1);
      a.head_bias = s.head_bias ? vector(s.head_size) : std::vector<float>(s.head_size, 0.0f);
      _arrays.push_back(std::move(a));
    }
    _scale = w[pos++];
  }

  void process(const float* in, float* out, int frames) {
    std::vector<float>& h = _h;
    for (int t = 0; t < frames; ++t) {
      const float x = in[t];
      const float* layer_in = &x;
      const float* head_in = nullptr;
      for (auto& a : _arrays) {
        const int c = a.shape.channels;
        h.assign(static_cast<std::size_t>(c), 0.0f);
        axpy_matrix(a.rechannel, c, a.shape.input_size, layer_in, h.data());
        _acc.assign(static_cast<std::size_t>(c), 0.0f);
        if (head_in)
          for (int i = 0; i < c; ++i) _acc[i] = head_in[i];
        for (auto& l : a.layers) {
          float* slot = &l.history[static_cast<std::size_t>(l.pos) * c];
          for (int i = 0; i < c; ++i) slot[i] = h[i];
          _z.assign(l.conv_bias.begin(), l.conv_bias.end());
          for (int k = 0; k < a.shape.kernel; ++k) {
            int p = l.pos - l.dilation * (a.shape.kernel - 1 - k);
            if (p < 0) p += l.span;
            axpy_matrix(l.conv.data() + static_cast<std::size_t>(k) * c * c, c, c,
                        &l.history[static_cast<std::size_t>(p) * c], _z.data());
          }
          for (int o = 0; o < c; ++o) _z[o] += l.mixin[o] * x;
          _tanh->apply(_z.data(), c);
          for (int o = 0; o < c; ++o) _acc[o] += _z[o];
          for (int o = 0; o < c; ++o) h[o] += l.mix_bias[o];
          axpy_matrix(l.mix.data(), c, c, _z.data(), h.data());
          if (++l.pos == l.span) l.pos = 0;
        }
        a.head_out.assign(a.head_bias.begin(), a.head_bias.end());
        axpy_matrix(a.head.data(), a.shape.head_size, c, _acc.data(), a.head_out.data());
        a.residual = h;
        layer_in = a.residual.data();
        head_in = a.head_out.data();
      }
      out[t] = _scale * head_in[0];
    }
  }

 private:
  // out += m x v for a column-major out x in matrix.
  static void axpy_matrix(const std::vector<float>& m, int out, int in, const float* v, float* y) {
    axpy_matrix(m.data(), out, in, v, y);
  }
  static void axpy_matrix(const float* m, int out, int in, const float* v, float* y) {
    for (int i = 0; i < in; ++i) {
      const float s = v[i];
      const float* col = m + static_cast<std::size_t>(i) * out;
      for (int o = 0; o < out; ++o) y[o] += col[o] * s;
    }
  }

  struct Layer {
    int dilation = 1, span = 1, pos = 0;
    std::vector<float> conv, conv_bias, mixin, mix, mix_bias, history;
  };
  struct Array {
    PlainArrayShape shape;
    std::vector<float> rechannel;
    std::vector<Layer> layers;
    std::vector<float> head, head_bias, head_out, residual;
  };
  std::vector<Array> _arrays;
  nam::activations::Activation::Ptr _tanh;
  float _scale = 0.0f;
  std::vector<float> _h, _acc, _z;
};

}  // namespace bench
