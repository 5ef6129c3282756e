/*
 * Holds the list of surfaces and turns timer ticks into paint requests. A surface adds itself when
 * shown and removes itself when hidden or destroyed, so the raw pointers held here stay valid. If
 * the loop goes first, its destructor clears the surfaces' pointers back to it.
 */
#include "ui/PreviewRenderLoop.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>

#include "ui/PreviewSurface.h"

namespace veltrin::ui {

PreviewRenderLoop& PreviewRenderLoop::shared() {
    // Parented to the application, so it goes before Qt does; GUI thread only, so no race.
    static QPointer<PreviewRenderLoop> instance;
    if (!instance) instance = new PreviewRenderLoop(Driving::timer, QCoreApplication::instance());
    return *instance;
}

PreviewRenderLoop::PreviewRenderLoop(Driving driving, QObject* parent) : QObject(parent), m_driving(driving) {
    m_timer.setInterval(intervalMilliseconds);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
}

PreviewRenderLoop::~PreviewRenderLoop() {
    // Surfaces outliving their loop must not call back into it.
    for (PreviewSurface* surface : m_surfaces) surface->forgetLoop();
}

void PreviewRenderLoop::add(PreviewSurface* surface) {
    // A surface listed twice would be asked twice and counted twice by tick().
    if (std::find(m_surfaces.begin(), m_surfaces.end(), surface) != m_surfaces.end()) return;
    m_surfaces.push_back(surface);
    if (m_driving == Driving::timer && !m_timer.isActive()) m_timer.start();
}

void PreviewRenderLoop::remove(PreviewSurface* surface) {
    m_surfaces.erase(std::remove(m_surfaces.begin(), m_surfaces.end(), surface), m_surfaces.end());
    if (m_surfaces.empty()) m_timer.stop();
}

int PreviewRenderLoop::tick() {
    int scheduled = 0;
    // update() only queues a paint event, so no paint code runs inside this loop and the list is
    // not changed while it is walked.
    for (PreviewSurface* surface : m_surfaces) {
        if (surface->needsPaint()) {
            surface->update();
            ++scheduled;
        }
    }
    return scheduled;
}

}  // namespace veltrin::ui
