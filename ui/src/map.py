# Writes map.svg: the trees are placed by a seeded random walk, so the drawing is edited here and
# the SVG regenerated (then tools/make-ui-assets).
import os
import random
random.seed(11)
trees=" ".join(f'<circle cx="{random.uniform(0,1024):.0f}" cy="{random.uniform(0,1024):.0f}" r="{random.uniform(5,14):.0f}"/>' for _ in range(260))
grid="".join(f'<path d="M{i*102.4:.1f},0 V1024 M0,{i*102.4:.1f} H1024"/>' for i in range(1,10))
svg=f'''<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
  <!-- The Sandbox map from above: fields, a river, the village road and the water tower. -->
  <defs>
    <radialGradient id="land" cx="0.45" cy="0.5" r="0.75">
      <stop offset="0" stop-color="#6b7a4c"/>
      <stop offset="1" stop-color="#3a4530"/>
    </radialGradient>
  </defs>
  <rect width="1024" height="1024" fill="url(#land)"/>
  <g fill="#7f8a55" opacity="0.6">
    <path d="M80,90 L380,60 L420,300 L120,340 Z"/><path d="M600,640 L930,600 L960,900 L640,940 Z"/>
    <path d="M560,80 L900,120 L870,330 L590,300 Z"/>
  </g>
  <g fill="#2f3b26" opacity="0.85">{trees}</g>
  <path d="M-10,700 C200,650 300,760 470,720 C640,680 700,520 880,500 C960,490 1000,520 1040,540" fill="none" stroke="#35606a" stroke-width="38" stroke-linecap="round"/>
  <path d="M-10,700 C200,650 300,760 470,720 C640,680 700,520 880,500 C960,490 1000,520 1040,540" fill="none" stroke="#5f8f95" stroke-width="14" opacity="0.6"/>
  <path d="M510,-10 C480,200 560,400 520,560 C490,700 380,860 400,1040" fill="none" stroke="#a89270" stroke-width="16"/>
  <path d="M0,420 C200,440 380,380 530,470 C700,560 860,420 1030,440" fill="none" stroke="#a89270" stroke-width="11"/>
  <g fill="#7b5b43" stroke="#3b2b20" stroke-width="3">
    <rect x="560" y="380" width="40" height="28"/><rect x="612" y="420" width="34" height="26"/><rect x="450" y="500" width="36" height="30"/>
  </g>
  <circle cx="600" cy="470" r="16" fill="#8f3b2a" stroke="#f0d2a0" stroke-width="4"/>
  <g stroke="#e8ff96" stroke-opacity="0.25" stroke-width="2">{grid}</g>
  <rect x="4" y="4" width="1016" height="1016" fill="none" stroke="#e8ff96" stroke-opacity="0.5" stroke-width="8"/>
</svg>
'''
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'map.svg'), 'w') as out:
    out.write(svg)
