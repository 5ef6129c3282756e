#pragma once
// The one GUI-thread timer (16 ms) that keeps every live preview current.
//
// Each tick asks every registered surface whether it must be painted (its window visible,
// its size at least one pixel, and its picture's serial or its own state changed since the
// last paint) and schedules a paint only for those. With nothing changed a tick costs one
// serial read per visible surface and paints nothing. The timer runs only while a surface is
// registered.
//
// Tests make a loop of their own with Driving::manual and call tick() themselves.
// GUI thread only.

#include <QObject>
#include <QTimer>
#include <vector>

namespace veltrin::ui {

class PreviewSurface;

class PreviewRenderLoop : public QObject {
    Q_OBJECT
public:
    enum class Driving { timer, manual };
    static constexpr int intervalMilliseconds = 16;

    /// The process's loop, owned by the application object.
    static PreviewRenderLoop& shared();

    explicit PreviewRenderLoop(Driving driving, QObject* parent = nullptr);
    ~PreviewRenderLoop() override;

    void add(PreviewSurface* surface);
    void remove(PreviewSurface* surface);
    /// Schedules a paint for each surface that needs one; returns how many.
    int tick();

    bool isRunning() const { return m_timer.isActive(); }
    size_t surfaceCount() const { return m_surfaces.size(); }

private:
    Driving m_driving;
    QTimer m_timer;
    std::vector<PreviewSurface*> m_surfaces;
};

}  // namespace veltrin::ui
