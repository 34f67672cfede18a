// The keyed plug-in's editor: one flat colour over the whole view, so a
// screenshot of the host's window shows where the editor's pixels are.
#include "Color.hpp"
#include "DistrhoUI.hpp"

START_NAMESPACE_DISTRHO

class KeyedUI : public UI {
public:
    KeyedUI() : UI(DISTRHO_UI_DEFAULT_WIDTH, DISTRHO_UI_DEFAULT_HEIGHT) { setGeometryConstraints(100, 80, false); }

protected:
    void parameterChanged(uint32_t, float) override {}

    void onDisplay() override {
        const GraphicsContext& context(getGraphicsContext());
        DGL_NAMESPACE::Color(0.0f, 200.0f / 255.0f, 0.0f).setFor(context);  // pure green, 0x00C800
        DGL_NAMESPACE::Rectangle<uint>(0, 0, getWidth(), getHeight()).draw(context);
    }

private:
    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(KeyedUI)
};

UI* createUI() { return new KeyedUI(); }

END_NAMESPACE_DISTRHO
