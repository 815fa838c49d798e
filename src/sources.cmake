# The program's sources folder by folder, each folder a step of the method.
# A folder uses only the folders listed before it. Paths are relative to src/.
set(kvar_text_sources text/language.cpp text/layout.cpp text/files.cpp text/progress.cpp)
set(kvar_state_sources state/state.cpp state/field.cpp state/record.cpp state/partition.cpp)
set(kvar_run_sources run/ranks.cpp run/run.cpp)
set(kvar_input_sources input/deck.cpp input/check.cpp input/mesh.cpp)
set(kvar_quadrature_sources quadrature/ordinates.cpp)
set(kvar_output_sources output/cuts.cpp output/vtk.cpp output/summary.cpp output/plot.cpp)
set(kvar_sweep_sources sweep/sweep.cpp sweep/sweep_plain.cpp sweep/sweep_ld.cpp sweep/sweep_fast.cpp sweep/team.cpp
    sweep/sweep_kernel_portable.cpp sweep/sweep_ld_kernel_portable.cpp)
set(kvar_parallel_sources parallel/halo.cpp parallel/gather.cpp)
set(kvar_rays_sources rays/rays.cpp rays/first_collision.cpp rays/detectors.cpp)
set(kvar_iterate_sources iterate/pass.cpp iterate/remaining.cpp iterate/source.cpp iterate/anderson.cpp
    iterate/accelerate.cpp iterate/krylov.cpp iterate/diffusion.cpp iterate/diffusion_ranks.cpp iterate/particle_balance.cpp)
set(kvar_solve_sources solve/pipeline.cpp solve/error_bars.cpp)
set(kvar_folders text state run input quadrature output sweep parallel rays iterate solve)
